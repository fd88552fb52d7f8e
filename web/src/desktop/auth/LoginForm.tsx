import { useState, type FormEvent } from 'react';
import { Mail } from 'lucide-react';
import { invoke } from '../../ipc';
import { useLanguage } from '../../boot/i18n/LanguageProvider';
import { Button } from '../../shared/components/Button';
import { Input } from '../../shared/components/Input';
import type { User } from '../../shared/lib/records';
import { useOssConfig } from '../../shared/remoteConfig/OssConfigProvider';
import { EMAIL_PLACEHOLDER, authErrorText } from './authError';
import { EmailChip, ErrorBox, Field, FormHeader, Step, SwitchLink } from './FormParts';

export interface LoginFormProps {
  onSuccess(user: User): void;
  onRegisterClick(): void;
}

/** Sign-in in two steps: the address, then the password. */
export function LoginForm({ onSuccess, onRegisterClick }: LoginFormProps) {
  const { t } = useLanguage();
  const { config } = useOssConfig();
  const [step, setStep] = useState<0 | 1>(0);
  const [direction, setDirection] = useState<1 | -1>(1);
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const goBack = () => {
    setError(null);
    setPassword('');
    setDirection(-1);
    setStep(0);
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (step === 0) {
      setError(null);
      if (email) {
        setDirection(1);
        setStep(1);
      }
      return;
    }
    if (!password || busy) return;
    setBusy(true);
    try {
      const user = await invoke('login', { email, password });
      onSuccess(user);
    } catch (err) {
      setError(authErrorText(err, t('login_failed')));
    } finally {
      setBusy(false);
    }
  };

  const fromPanel = typeof config?.appDescription === 'string' && config.appDescription !== '';
  const subtitle = fromPanel ? (config?.appDescription as string) : t('sign_in_subtitle');

  return (
    <div data-testid="login-form">
      <FormHeader title={t('welcome_back')} subtitle={subtitle} subtitleFromPanel={fromPanel} />
      <ErrorBox text={error} />
      <form onSubmit={submit} noValidate={step === 1}>
        <Step step={step} direction={direction}>
          {step === 0 ? (
            <>
              <Field label={t('email')} htmlFor="login-email">
                <Input
                  id="login-email"
                  type="email"
                  autoComplete="username"
                  autoFocus
                  required
                  placeholder={EMAIL_PLACEHOLDER}
                  startIcon={<Mail className="h-4 w-4" />}
                  value={email}
                  onChange={(e) => setEmail(e.target.value)}
                />
              </Field>
              <Button type="submit" className="w-full" disabled={!email} data-testid="login-next">
                {t('next')}
              </Button>
            </>
          ) : (
            <>
              <EmailChip email={email} changeText={t('change')} onClick={goBack} />
              <Field label={t('password')} htmlFor="login-password">
                <Input
                  id="login-password"
                  type="password"
                  autoComplete="current-password"
                  autoFocus
                  required
                  placeholder={t('enter_password')}
                  value={password}
                  onChange={(e) => setPassword(e.target.value)}
                />
              </Field>
              <div className="flex gap-3">
                <Button variant="outline" onClick={goBack} className="flex-1">
                  {t('back')}
                </Button>
                <Button
                  type="submit"
                  className="flex-[2]"
                  disabled={!password}
                  isLoading={busy}
                  data-testid="login-submit"
                >
                  {t('sign_in')}
                </Button>
              </div>
            </>
          )}
        </Step>
      </form>
      <SwitchLink
        question={t('no_account')}
        link={t('create_account')}
        onClick={onRegisterClick}
        testId="to-register"
      />
    </div>
  );
}
